// Images pasted or dropped into the window, kept as temporary files for the
// agents that attach images by path.
#include <filesystem>

#include "base/path_arg.h"
#include "app/clipboard_images.h"
#include "app/module.h"

namespace brinvel::commands {

namespace {
// Pasted images live in the user's private clipboard directory: other users of
// a shared /tmp can neither read them nor plant names there.
Result<std::filesystem::path> image_dir() {
  auto dir = app::clipboard_image_dir();
  if (!dir) return err("无法创建剪贴板图片目录");
  return *dir;
}
}  // namespace

void register_app_clipboard_commands(CommandTable& t) {
  t.add("save_clipboard_image", Kind::Inline,
        params(Arg<std::string>{"imageBase64"}, Arg<std::optional<std::string>>{"mimeType"}),
        [](const std::string& data, const std::optional<std::string>& mime) -> Result<std::string> {
          TRY_ASSIGN(auto dir, image_dir());
          return app::save_clipboard_image(data, mime, dir);
        });
  t.add("save_clipboard_image_from_path", Kind::Inline, params(Arg<FilePath>{"sourcePath"}),
        [](const std::string& source) -> Result<std::string> {
          TRY_ASSIGN(auto dir, image_dir());
          return app::save_clipboard_image_from_path(source, dir);
        });
  t.add("cleanup_clipboard_images", Kind::Inline, params(Arg<FilePaths>{"filePaths"}),
        [](const std::vector<std::string>& paths) -> std::uint64_t {
          auto dir = app::clipboard_image_dir();
          return dir ? app::cleanup_clipboard_images(paths, *dir) : 0;
        });
}

}  // namespace brinvel::commands
