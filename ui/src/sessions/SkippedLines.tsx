import { useFormat } from "../format";

/**
 * How many lines of a session's file were too long to read (past the
 * reader's bound): every reading passes over them, so the conversation shown
 * is missing what they held. Nothing when none was skipped. The words are
 * those the reader's own note at the conversation's end uses.
 */
export function SkippedLines({ count }: { count: number | undefined }) {
  const format = useFormat();
  if (!count || count <= 0) return null;
  return (
    <span className="skipped-lines" data-testid="skipped-lines">
      {format.count("sessions.skippedLines", count)}
    </span>
  );
}
