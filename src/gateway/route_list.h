#pragma once
// Every route of the phone API, grouped by resource, each on one line: its
// method, its path below the API prefix, whether it needs a paired device's
// or the static token, its id, and the handler that serves it (a function of
// gateway/routes_<resource>.cpp of that name). Reading a request
// (requests.cpp) takes only the first four, so that what decodes requests is
// built and tried without the handlers and everything they reach; the server
// takes the handlers (server.cpp). The order is the order in which a path's
// methods are offered.
//
// Below the routes, every member a route reads of a request: its route, where
// it is (`query` or `body`), its name and its C++ type (base/path_arg.h,
// base/content_arg.h,
// base/text_arg.h and gateway/requests.h declare the types of their own).
// The type decides what the member admits, where the request is read
// (requests.cpp), and is what the route list publishes of it
// (`route_fields`); a handler reads a member only through it. A body's
// members come in this order in an array body.
#define BRINVEL_GATEWAY_PAIRING_ROUTES(R)                     \
  R("GET", "/ping", false, Ping, ping)                        \
  R("POST", "/pair/confirm", false, PairConfirm, pair_confirm) \
  R("POST", "/pair/qr-confirm", false, PairQrConfirm, pair_qr_confirm) \
  R("DELETE", "/pair/devices/me", true, DevicesMe, devices_me)

#define BRINVEL_GATEWAY_SESSION_ROUTES(R)                                        \
  R("GET", "/sessions", true, SessionsList, sessions_list)                        \
  R("POST", "/sessions", true, SessionCreate, session_create)                     \
  R("GET", "/sessions/search", true, SessionSearch, session_search)               \
  R("GET", "/sessions/:id", true, SessionGet, session_get)                        \
  R("DELETE", "/sessions/:id", true, SessionDelete, session_delete)               \
  R("GET", "/sessions/:id/messages", true, SessionMessages, session_messages)     \
  R("POST", "/sessions/:id/favorite", true, SessionFavorite, session_favorite)    \
  R("POST", "/sessions/:id/activate", true, SessionActivate, session_activate)    \
  R("POST", "/sessions/:id/prompt", true, SessionPrompt, session_prompt)          \
  R("POST", "/sessions/:id/interrupt", true, SessionInterrupt, session_interrupt)

#define BRINVEL_GATEWAY_TERMINAL_ROUTES(R)                            \
  R("GET", "/pty", true, PtyList, pty_list)                            \
  R("GET", "/pty/:id/stream", true, PtyStream, pty_stream)             \
  R("POST", "/pty/:id/prompt", true, PtyPrompt, pty_prompt)            \
  R("POST", "/pty/:id/interrupt", true, PtyInterrupt, pty_interrupt)   \
  R("POST", "/pty/:id/kill", true, PtyKill, pty_kill)                  \
  R("GET", "/pty/:id/screen", true, PtyScreen, pty_screen)             \
  R("POST", "/pty/:id/key", true, PtyKey, pty_key)

#define BRINVEL_GATEWAY_FILE_ROUTES(R)                                 \
  R("POST", "/asr/transcribe", true, Transcribe, transcribe)           \
  R("POST", "/upload", true, Upload, upload)                           \
  R("GET", "/fs/workspaces", true, FsWorkspaces, fs_workspaces)        \
  R("GET", "/fs/list", true, FsList, fs_list)                          \
  R("GET", "/fs/recent", true, FsRecent, fs_recent)                    \
  R("POST", "/fs/mkdir", true, FsMkdir, fs_mkdir)

#define BRINVEL_GATEWAY_CATALOGUE_ROUTES(R)                                       \
  R("GET", "/api-profiles", true, ApiProfiles, api_profiles)                       \
  R("POST", "/api-profiles/active", true, ApiProfileSwitch, api_profile_switch)    \
  R("GET", "/snippets", true, Snippets, snippets)                                  \
  R("GET", "/providers", true, Providers, providers)

#define BRINVEL_GATEWAY_ROUTES(R)      \
  BRINVEL_GATEWAY_PAIRING_ROUTES(R)    \
  BRINVEL_GATEWAY_SESSION_ROUTES(R)    \
  BRINVEL_GATEWAY_TERMINAL_ROUTES(R)   \
  BRINVEL_GATEWAY_FILE_ROUTES(R)       \
  BRINVEL_GATEWAY_CATALOGUE_ROUTES(R)

#define BRINVEL_GATEWAY_FIELDS(F)                                        \
  F(PairConfirm, body, "pin", std::string)                               \
  F(PairConfirm, body, "device_name", std::string)                       \
  F(PairQrConfirm, body, "ticket", std::string)                          \
  F(PairQrConfirm, body, "device_name", std::string)                     \
  F(SessionSearch, query, "q", std::optional<std::string>)               \
  F(SessionSearch, query, "max", std::optional<std::string>)             \
  F(SessionPrompt, body, "text", Content)                                \
  F(SessionPrompt, body, "append_newline", std::optional<bool>)          \
  F(PtyPrompt, body, "text", Content)                                    \
  F(PtyPrompt, body, "append_newline", std::optional<bool>)              \
  F(PtyKey, body, "key", std::string)                                    \
  F(Transcribe, body, "audio_base64", std::string)                       \
  F(Transcribe, body, "mime", std::string)                               \
  F(Transcribe, body, "language", std::optional<std::string>)            \
  F(Upload, body, "filename", FileName)                                  \
  F(Upload, body, "mime", std::string)                                   \
  F(Upload, body, "content_base64", std::string)                         \
  F(FsList, query, "workspace", std::optional<std::string>)              \
  F(FsList, query, "path", std::optional<BlankOr<WorkspaceFolder>>)      \
  F(FsRecent, query, "workspace", std::optional<std::string>)            \
  F(FsMkdir, body, "parent", WorkspaceFolder)                            \
  F(FsMkdir, body, "name", std::string)                                  \
  F(FsMkdir, body, "workspace", std::optional<std::string>)              \
  F(ApiProfiles, query, "tool", std::string)                             \
  F(ApiProfileSwitch, body, "tool", std::string)                         \
  F(ApiProfileSwitch, body, "id", std::optional<std::string>)
