// Texts of the terminals' find bar and tab names; both tables join the
// interface's own (zh.ts, en.ts).
export const screensZh = {
  "terminals.find": "查找",
  "terminals.find.label": "在终端输出中查找",
  "terminals.find.placeholder": "查找（Enter 下一个，Shift+Enter 上一个）",
  "terminals.find.next": "下一个",
  "terminals.find.previous": "上一个",
  "terminals.find.none": "没有找到",
  "terminals.find.close": "关闭查找",
  "terminals.find.shortcut": "在输出中查找（Ctrl+Shift+F）",
  "terminals.rename": "重命名标签（F2 或双击）",
  "terminals.rename.label": "标签名称",
};

export const screensEn: Record<keyof typeof screensZh, string> = {
  "terminals.find": "Find",
  "terminals.find.label": "Find in the terminal's output",
  "terminals.find.placeholder": "Find (Enter: next, Shift+Enter: previous)",
  "terminals.find.next": "Next",
  "terminals.find.previous": "Previous",
  "terminals.find.none": "No match",
  "terminals.find.close": "Close the find bar",
  "terminals.find.shortcut": "Find in the output (Ctrl+Shift+F)",
  "terminals.rename": "Rename the tab (F2 or double-click)",
  "terminals.rename.label": "Tab name",
};
