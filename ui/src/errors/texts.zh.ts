// The back end's sentences that reach a person, in Chinese (texts.en.ts has the
// same keys): the leads of a failure's kind and the other texts of failures.
// tools/gen_ui_features.py joins them to the interface's table (i18n/zh.ts).
// The catalogue's words (failureTexts.ts) are not here: they come with the
// first failure (failureMatch.ts).

export const zh = {
  "phones.address.ipv4.private": "局域网 IPv4（同 Wi-Fi 直连）",
  "phones.address.ipv4.cgnat": "自定义网络段 ⚠️（仅当对端接入同一网络时可达，不通用）",
  "phones.address.ipv4.public": "公网 IPv4 ⚠️（无 NAT 保护，请确认防火墙配置）",
  "phones.address.ipv6.private": "局域网 IPv6（fc00::/7）",
  "phones.address.ipv6.public": "公网 IPv6 ⚠️（路由可达，建议防火墙双重保护）",
  "voice.skill.default": "润色",
  "voice.skill.default.description": "去口语化、修错字、补标点、保护技术术语",
  "voice.skill.formal": "正式书写",
  "voice.skill.formal.description": "改写为商务/邮件正式风格，保护技术术语",
  "voice.skill.translate-en": "翻译为英文",
  "voice.skill.translate-en.description": "把识别出来的中文翻译成英文",
  "voice.skill.reply": "帮我回复",
  "voice.skill.reply.description": "基于用户语音生成回复，适合作为消息回复",
  "error.kind.io": "IO 错误: {text}",
  "error.kind.database": "数据库错误: {text}",
  "error.kind.json": "JSON 解析错误: {text}",
  "error.kind.network": "网络请求错误: {text}",
  "error.kind.not_found": "未找到: {text}",
  "error.kind.invalid_input": "参数无效: {text}",
  "error.kind.create_dir_failed": "创建目录失败: {text}",
  "error.kind.write_failed": "写入临时文件失败: {text}",
  "error.kind.replace_failed": "原子替换失败: {text}",
};
