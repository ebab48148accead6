// A client's named event seen from the device side: set without holding it,
// as a device service does on removal, and read without holding it.
//
// A client registers its removal event by name; the event is a file in the
// device directory that the library holds: a regular page-sized file, its
// first u32 the state (0 or 1), a shared open-file-description lock on byte
// 0 for as long as some process holds it. The setter writes only into a file
// that looks exactly like that, so that a registered name can never make it
// write into another file of the device directory (a store, a socket, a link
// to elsewhere). The soft token sets its clients' events with it, and the
// tests' scripted device does the same.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace sm::devsvc {

// The size of a named event's file: one page, as the library makes it.
inline constexpr std::size_t kNamedEventFileSize = 4096;

enum class EventOutcome {
  kSet,         // the event's word is 1 and its waiters are woken
  kAbsent,      // no such file: no module holds the event
  kNotHeld,     // an event file nobody holds: nobody to tell
  kNotAnEvent,  // skipped: not a named event (the reason says why)
};

// Sets the named event `name` (a name that was checked to be one file name)
// in `dir` if that file is a named event some process holds. Never follows
// a link, never creates, truncates or grows a file, and writes at most the
// event's word.
EventOutcome SetNamedEvent(const std::filesystem::path& dir, std::string_view name, std::string& reason);

// Whether the named event `name` in `dir` is signalled, read without holding
// it: a tool that tells an orderly removal (the service set the event) from
// a service that went away without one. False when nobody made the event.
bool NamedEventIsSet(const std::filesystem::path& dir, std::string_view name);

}  // namespace sm::devsvc
