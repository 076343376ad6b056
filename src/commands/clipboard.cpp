// Images pasted or dropped into the window, kept as temporary files for the
// agents that attach images by path.
#include <filesystem>

#include "app/clipboard_images.h"
#include "commands/app_modules.h"

namespace brinvel::commands {

namespace {
std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}
}  // namespace

void register_app_clipboard_commands(CommandTable& t) {
  t.add("save_clipboard_image", Kind::Inline,
        params(Arg<std::string>{"imageBase64"}, Arg<std::optional<std::string>>{"mimeType"}),
        [](const std::string& data, const std::optional<std::string>& mime) {
          return app::save_clipboard_image(data, mime, temp_dir());
        });
  t.add("save_clipboard_image_from_path", Kind::Inline, params(Arg<std::string>{"sourcePath"}),
        [](const std::string& source) { return app::save_clipboard_image_from_path(source, temp_dir()); });
  t.add("cleanup_clipboard_images", Kind::Inline, params(Arg<std::vector<std::string>>{"filePaths"}),
        [](const std::vector<std::string>& paths) { return app::cleanup_clipboard_images(paths, temp_dir()); });
}

}  // namespace brinvel::commands
