// The components folder's texts in Chinese (texts.en.ts has the same keys); tools/gen_ui_features.py
// joins them to the interface's table (i18n/zh.ts).
export const zh = {
  "projectField.recent": "最近的项目",
  "projectField.recentEmpty": "还没有最近的项目",
  "projectField.isFile": "{path} 是文件，不是文件夹：请打开它所在的文件夹 {folder}。",
  "projectField.missing": "没有这个文件夹：{path}",
  "directory.browse": "浏览…",
};
