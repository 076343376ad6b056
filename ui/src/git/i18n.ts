// The git view's texts for setting who commits; both tables join the interface's own (i18n/zh.ts, i18n/en.ts).
export const gitZh = {
  "git.identity.title": "Git 还不知道提交者是谁",
  "git.identity.help": "每个提交都记录作者的名字和邮箱。填写后保存，会立即重新提交。",
  "git.identity.name": "名字",
  "git.identity.email": "邮箱",
  "git.identity.global": "用于本账户的所有仓库（由 git 写入 ~/.gitconfig）",
  "git.identity.globalHelp": "不勾选时只写入本仓库的 .git/config。",
  "git.identity.save": "保存并提交",
  "git.identity.cancel": "取消",
  "git.identity.required": "请填写此项。",
  "git.identity.badChars": "不能包含换行或尖括号，也不能以 - 开头。",
};

export const gitEn: Record<keyof typeof gitZh, string> = {
  "git.identity.title": "Git does not know who is committing",
  "git.identity.help": "Every commit records its author's name and email. Save them and the commit is made again at once.",
  "git.identity.name": "Name",
  "git.identity.email": "Email",
  "git.identity.global": "For every repository of this account (git writes ~/.gitconfig)",
  "git.identity.globalHelp": "Unticked, only this repository's .git/config is written.",
  "git.identity.save": "Save and commit",
  "git.identity.cancel": "Cancel",
  "git.identity.required": "Fill this in.",
  "git.identity.badChars": "No line breaks or angle brackets, and no leading -.",
};
