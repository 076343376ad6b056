// The compaction hook script, written out unchanged into Claude Code's
// "hooks" directory. Claude Code runs it with node before it compacts.
#include "claude_chat/settings_files.h"

namespace brinvel::claude_chat {

const std::string& compact_script_text() {
  // The raw string ends at the first )JS followed by a double quote, so the script must not
  // contain that sequence. Backslashes, as in its control character pattern, reach the file as
  // typed.
  static const std::string text = R"JS('use strict';
// Tells Claude Code to write its compaction summary in the reply language, so
// that the conversation does not drift into another language afterwards.
// Always exits 0: another code would cancel the compaction.
const fs = require('fs');
const path = require('path');

function languageOf(file) {
  try {
    let text = fs.readFileSync(file, 'utf8');
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    const doc = JSON.parse(text);
    if (!doc || typeof doc.language !== 'string') return null;
    const lang = doc.language.trim();
    if (!lang || /[\u0000-\u001f\u007f]/.test(lang)) return null;
    return lang;
  } catch (_) {
    return null;
  }
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  try {
    let cwd = '';
    try {
      const data = JSON.parse(input);
      if (data && typeof data.cwd === 'string') cwd = data.cwd;
    } catch (_) { /* no project directory */ }
    const candidates = [];
    if (cwd) {
      candidates.push(path.join(cwd, '.claude', 'settings.local.json'));
      candidates.push(path.join(cwd, '.claude', 'settings.json'));
    }
    candidates.push(path.join(path.dirname(__dirname), 'settings.json'));
    let lang = null;
    for (const file of candidates) {
      lang = languageOf(file);
      if (lang) break;
    }
    if (lang) {
      process.stdout.write('Write the entire summary in ' + lang +
        ': every section heading, explanation, task and next step. ' +
        "When listing the user's messages, quote them verbatim in their original language instead of translating them. " +
        'Keep code identifiers, file paths, commands and error messages in their original form.');
    }
  } catch (_) { /* never cancel a compaction */ }
  process.exitCode = 0;
});
)JS";
  // The static is built on the first call and lives until the program ends, so callers may keep
  // the reference.
  return text;
}

}  // namespace brinvel::claude_chat
