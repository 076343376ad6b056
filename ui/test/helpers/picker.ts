import { fireEvent, within } from "@testing-library/react";

/** Chooses `value` in a Picker the way a person does: open it, click the option. */
export function pick(picker: HTMLElement, value: string): void {
  fireEvent.click(picker);
  const list = picker.parentElement!.querySelector<HTMLElement>("[role=listbox]")!;
  const option = within(list)
    .getAllByRole("option")
    .find((o) => o.getAttribute("data-value") === value);
  if (!option) throw new Error(`no option ${value} in ${list.textContent}`);
  fireEvent.click(option);
}
