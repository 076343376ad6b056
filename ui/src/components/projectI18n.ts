// The project field's texts (Git, Files and Tasks); both tables join the interface's own (i18n/zh.ts, i18n/en.ts).
export const projectFieldZh = {
  "projectField.recent": "最近的项目",
  "projectField.recentEmpty": "还没有最近的项目",
  "projectField.missing": "没有这个文件夹：{path}",
};

export const projectFieldEn: Record<keyof typeof projectFieldZh, string> = {
  "projectField.recent": "Recent projects",
  "projectField.recentEmpty": "No recent projects yet",
  "projectField.missing": "There is no folder at {path}.",
};
