// The API modules' way to call a command row: the name must be a row's and
// the arguments the row's keys and types (both from generated.ts, made from
// the program's own declarations), so a renamed row or key fails to compile
// here rather than failing for the user.
import { invoke, invokeQuietly, invokeUnshown } from "../ipc/invoke";
import type { CommandAnswers, CommandArgs, CommandName } from "./generated";

/** The arguments of a row: optional when it requires none. */
export type ArgsOf<N extends CommandName> = {} extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

/** Calls the row; answers what the row declares (`unknown` where it declares no type). */
export function call<N extends CommandName>(cmd: N, ...args: ArgsOf<N>): Promise<CommandAnswers[N]> {
  return args.length === 0 ? invoke<CommandAnswers[N]>(cmd) : invoke<CommandAnswers[N]>(cmd, args[0] as Record<string, unknown>);
}

/** For a call whose failure no one is shown (a check in the background): its failure fetches no words. */
export function callUnshown<N extends CommandName>(cmd: N, ...args: ArgsOf<N>): Promise<CommandAnswers[N]> {
  return args.length === 0
    ? invokeUnshown<CommandAnswers[N]>(cmd)
    : invokeUnshown<CommandAnswers[N]>(cmd, args[0] as Record<string, unknown>);
}

/** For calls whose failure changes nothing for the user (window showing, heartbeat). */
export function callQuietly<N extends CommandName>(cmd: N, ...args: ArgsOf<N>): Promise<void> {
  return args.length === 0 ? invokeQuietly(cmd) : invokeQuietly(cmd, args[0] as Record<string, unknown>);
}

/** The rows that answer nothing. */
export type SilentRow = { [K in CommandName]: CommandAnswers[K] extends null ? K : never }[CommandName];

/** Calls a row that answers nothing, for callers that wait for its end. */
export function callVoid<N extends SilentRow>(cmd: N, ...args: ArgsOf<N>): Promise<void> {
  return call(cmd, ...args) as Promise<unknown> as Promise<void>;
}

/**
 * Calls a row chosen at run time among rows that take the same keys (one per
 * agent or per place): the name is checked to be a row's, the arguments are
 * the caller's to match.
 */
export function callRow(cmd: CommandName, args?: Record<string, unknown>): Promise<unknown> {
  return args === undefined ? invoke(cmd) : invoke(cmd, args);
}
