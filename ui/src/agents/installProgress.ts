// The installers report what they are doing as plain lines, not as a share of
// the work. Their lines come in a known order, so each known line marks how far
// the install has come; any other line (npm's own output) moves the bar a
// little. The bar never goes back and is full only at the end.

const STAGES: ReadonlyArray<readonly [prefix: string, value: number]> = [
  ["npm: ", 0.1],
  ["将安装到前缀", 0.15],
  ["未能确定 npm 全局前缀", 0.15],
  ["已开启「走代理」", 0.15],
  ["当前已安装", 0.2],
  ["npm 的全局前缀", 0.25],
  ["当前未检测到该工具", 0.2],
  ["检测到 opencode 由官方安装脚本安装", 0.3],
  ["正在安装", 0.3],
  ["检测到残留文件/链接冲突", 0.6],
  ["该错误重试 --force 无济于事", 0.75],
  ["安装被中断", 0.8],
  ["注意：", 0.9],
  ["已恢复到", 0.95],
  ["自动恢复失败", 0.95],
  ["安装完成", 1],
  ["升级完成", 1],
  ["安装失败", 1],
  ["升级失败", 1],
];

const OTHER_LINE_STEP = 0.05;
const OTHER_LINE_CAP = 0.9;

/** The bar's new value (0 to 1) after the installer sent `message`. */
export function advanceProgress(current: number, message: string): number {
  const text = message.trimStart();
  const stage = STAGES.find(([prefix]) => text.startsWith(prefix));
  const next = stage ? stage[1] : Math.min(current + OTHER_LINE_STEP, Math.max(current, OTHER_LINE_CAP));
  return Math.max(current, next);
}
