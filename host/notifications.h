// Desktop notifications that say only that something arrived: never who sent
// it, what it says, or from which conversation. Off until the user switches
// them on. The application session hands over the switch and every notice the
// engine raises; the page learns nothing of this.
//
// While the window is not focused (another window is, or it is minimised or
// hidden), a text or photo in a conversation or group shows "New message",
// and an SOS or help alert "An alert arrived" with critical urgency. There is
// only ever one notification: later arrivals replace it, and it keeps the
// strongest arrival since the window was last focused. The window's urgency
// hint is set with it. Activating the notification raises and focuses the
// window; focusing the window withdraws the notification and clears the hint.
//
// The notification goes to the freedesktop notification service on the
// session bus, or, when the program runs in a Flatpak or Snap sandbox, to the
// desktop portal's notification interface. Without either service nothing is
// shown and nothing fails. Everything runs on the main loop.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/notice.h"

typedef struct _GtkWindow GtkWindow;

namespace orvanel::host {

// What a notification may tell, weakest first.
enum class Arrival { Message, Alert };

// The strongest arrival among the notices: Alert for an "alert" notice,
// Message for "message" (a text, or the last chunk of a photo) and
// "group-message"; nothing when none of them is an arrival.
std::optional<Arrival> arrivalOf(const std::vector<engine::Notice>& notices);

class Notifications {
 public:
  Notifications();
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The window whose focus decides and which activation raises; once it is
  // destroyed, nothing more is shown.
  void attach(GtkWindow* window);
  // The user's switch. Switching off withdraws what is shown.
  void setEnabled(bool on);
  // Notices the engine raised; ignored while the switch is off.
  void noticed(const std::vector<engine::Notice>& notices);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanel::host
