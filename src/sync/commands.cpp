// Commands of the sync: export, import and preview of the sync file, its
// WebDAV folder, and sharing of profiles and settings as texts.
#include "base/path_arg.h"
#include "sync/module.h"
#include "database/setting_mask.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "sync/data.h"
#include "sync/share.h"
#include "sync/webdav.h"
#include "sync/setting_decls.h"

namespace brinvel::commands {

// Registers the commands that move profiles and settings out of and into the database: through a
// local file, through a text payload, or through a WebDAV folder. Each handler only adapts its
// arguments and hands them to the sync functions, whose result or error becomes the command's
// answer. File and payload commands run inline, while the four WebDAV ones are tasks. Those four
// first go through the shared `target` helper, which turns the form's fields into a connection
// target, and they make their sync call only if that succeeds.
void register_sync_commands(CommandTable& t) {
  using platform::AppState;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;
  using sync::SyncImportMode;
  using sync::SyncScope;
  // The form is filled from the settings listing, where the stored password
  // is the mask: sent back as it is, the stored password is used.
  // `allowPlainHttp` is the form's explicit choice to send the password over
  // plain http to a network address.
  auto target = [](const AppState& s, std::string url, std::string user, std::string password, OptBool insecure,
                   OptBool plain_http) -> Result<sync::WebDavTarget> {
    // Reuses the parameter: its old text is moved into the lookup and the result assigned back. If
    // the lookup fails, its error is returned here and no target is built.
    TRY_ASSIGN(password, db::unmasked_setting(s.db, sync::kWebdavPassword, std::move(password)));
    // An omitted flag counts as false, so accepting invalid certificates and using plain http both
    // need an explicit true.
    return sync::WebDavTarget{std::move(url), std::move(user), std::move(password), insecure.value_or(false),
                              plain_http.value_or(false)};
  };

  t.add("export_sync_data", Kind::Inline,
        params(State<AppState>{"state"}, Arg<SyncScope>{"scope"}, Arg<FilePath>{"filePath"},
               Arg<OptText>{"encryptionPassword"}),
        [](AppState& s, SyncScope scope, std::string path, OptText password) {
          // The optional password is handed on undefaulted, so an omitted one (nullopt) stays
          // distinct from an empty text.
          return sync::export_sync_data(s.db, scope, path, password, platform::kVersion);
        })
      .coded();
  t.add("import_sync_data", Kind::Inline,
        params(State<AppState>{"state"}, Arg<FilePath>{"filePath"}, Arg<SyncImportMode>{"mode"},
               Arg<OptText>{"encryptionPassword"}),
        [](AppState& s, std::string path, SyncImportMode mode, OptText password) {
          return sync::import_sync_data(s.db, path, mode, password);
        })
      .coded();
  t.add("get_sync_preview", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return sync::get_sync_preview(s.db); });

  t.add("share_api_profile_one", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"profileId"}),
        [](AppState& s, std::string id) { return sync::share_api_profile_one(s.db, id, platform::kVersion); })
      .coded();
  t.add("share_settings_export", Kind::Inline,
        params(State<AppState>{"state"}, Arg<SyncScope>{"scope"},
               Arg<std::optional<sync::ApiProfileFilter>>{"profileFilter"}),
        [](AppState& s, SyncScope scope, std::optional<sync::ApiProfileFilter> filter) {
          return sync::export_ai_profile(s.db, scope, filter, platform::kVersion);
        })
      .coded();
  // Takes no application state, so the preview is worked out from the payload alone, without the
  // database handle the import gets.
  t.add("share_settings_preview", Kind::Inline, params(Arg<std::string>{"payload"}),
        [](std::string payload) { return sync::share_settings_preview(payload); })
      .coded();
  t.add("share_settings_import", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"payload"}, Arg<SyncImportMode>{"mode"},
               Arg<OptText>{"targetWorkspaceId"}),
        [](AppState& s, std::string payload, SyncImportMode mode, OptText ws) {
          return sync::share_settings_import(s.db, payload, mode, ws);
        })
      .coded();

  t.add("webdav_test_connection", Kind::Task,
        params(State<AppState>{"state"}, Arg<std::string>{"url"}, Arg<std::string>{"username"},
               Arg<std::string>{"password"}, Arg<OptBool>{"acceptInvalidCerts"}, Arg<OptBool>{"allowPlainHttp"}),
        [target](AppState& s, std::string url, std::string user, std::string password, OptBool insecure,
                 OptBool plain_http) -> Status<> {
          // `target` is captured by copy because the handler runs after this registering function
          // has returned, when a reference to the local would dangle.
          TRY_ASSIGN(auto to, target(s, url, user, password, insecure, plain_http));
          return sync::webdav_test_connection(to);
        })
      .coded();
  t.add("webdav_preview", Kind::Task,
        params(State<AppState>{"state"}, Arg<std::string>{"url"}, Arg<std::string>{"username"},
               Arg<std::string>{"password"}, Arg<OptText>{"encryptionPassword"}, Arg<OptBool>{"acceptInvalidCerts"},
               Arg<OptBool>{"allowPlainHttp"}),
        [target](AppState& s, std::string url, std::string user, std::string password, OptText enc,
                 OptBool insecure, OptBool plain_http) -> Result<sync::WebDavSyncInfo> {
          // The state serves only to resolve the password; the preview call itself receives the
          // target and the encryption password, not the database.
          TRY_ASSIGN(auto to, target(s, url, user, password, insecure, plain_http));
          return sync::webdav_preview(to, enc);
        })
      .coded();
  // Arguments reach the handler by position, not by name. Four of them are optional booleans, so
  // the order here and in the lambda must match: a swap would still compile and give one consent
  // in place of another.
  t.add("webdav_push", Kind::Task,
        params(State<AppState>{"state"}, Arg<SyncScope>{"scope"}, Arg<std::string>{"url"},
               Arg<std::string>{"username"}, Arg<std::string>{"password"}, Arg<OptText>{"encryptionPassword"},
               Arg<OptBool>{"acceptInvalidCerts"}, Arg<OptBool>{"allowPlaintextOverwrite"},
               Arg<OptBool>{"allowPlainHttp"}, Arg<OptBool>{"allowPlaintextSecrets"}),
        [target](AppState& s, SyncScope scope, std::string url, std::string user, std::string password, OptText enc,
                 OptBool insecure, OptBool allow_plain, OptBool plain_http, OptBool plain_secrets) -> Status<> {
          TRY_ASSIGN(auto to, target(s, url, user, password, insecure, plain_http));
          // The two consents are independent and default to refusal. With
          // `allowPlaintextOverwrite` true and `allowPlaintextSecrets` omitted, the push gets true
          // and false. `allowPlainHttp` is not among them, as it concerns the connection and
          // travels in the target.
          sync::PushConsent consent;
          consent.plaintext_overwrite = allow_plain.value_or(false);
          consent.plaintext_secrets = plain_secrets.value_or(false);
          return sync::webdav_push(s.db, to, scope, enc, consent, platform::kVersion);
        })
      .coded();
  t.add("webdav_pull", Kind::Task,
        params(State<AppState>{"state"}, Arg<SyncImportMode>{"mode"}, Arg<std::string>{"url"},
               Arg<std::string>{"username"}, Arg<std::string>{"password"}, Arg<OptText>{"encryptionPassword"},
               Arg<OptBool>{"acceptInvalidCerts"}, Arg<OptBool>{"allowPlainHttp"}),
        [target](AppState& s, SyncImportMode mode, std::string url, std::string user, std::string password,
                 OptText enc, OptBool insecure, OptBool plain_http) -> Result<sync::SyncImportResult> {
          // Runs before the pull, so a password that can't be resolved ends the command before the
          // import is called.
          TRY_ASSIGN(auto to, target(s, url, user, password, insecure, plain_http));
          return sync::webdav_pull(s.db, to, mode, enc);
        })
      .coded();
}

}  // namespace brinvel::commands
