#pragma once
// The events the voice input's global shortcuts send the pages.
#include <cstddef>
#include <string>

#include "shell/event.h"

namespace brinvel::voice {

// "start" when the shortcut is pressed, "stop" when it is let go.
inline constexpr shell::Event<std::string> kGlobalHotkey{"voice:global-hotkey"};
inline constexpr shell::Event<std::string> kGlobalAssistantHotkey{"voice:global-assistant-hotkey"};
inline constexpr shell::Event<std::nullptr_t> kOpenHistory{"voice:open-history"};

inline constexpr shell::EventDecl kVoiceEvents[] = {
    shell::declared(kGlobalHotkey),
    shell::declared(kGlobalAssistantHotkey),
    shell::declared(kOpenHistory),
};

}  // namespace brinvel::voice
