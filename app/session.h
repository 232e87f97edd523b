// The application session: the one sealed store and the PIN lock, and while
// unlocked the engine runner (unlock -> store -> engine -> relays); locking
// and the tear-down; the long-polled view and the queue of notices the page
// has not acknowledged. The database key goes from the lock to the store
// inside this process and is never part of an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine_runner.h"
#include "app/view.h"
#include "async/task.h"
#include "storage/lock.h"
#include "storage/store.h"
#include "transport/route.h"

namespace orvanel::app {

class Session {
 public:
  struct Options {
    // Wall clock in ms for the engine, the view and the lock's waits.
    std::function<std::int64_t()> now;
    unsigned stepMs = 500;
    // The relay side of each engine runner; default: NostrTransport.
    RelaySideFactory relays;
    // Relays of a fresh state; default: ORVANEL_RELAYS or the default relays.
    std::optional<std::vector<std::string>> freshRelays;
    // For the desktop's notifications: every batch of notices the engine
    // raises, and the sealed setting "notify" ("1": on, anything else or
    // nothing: off) each time it is read at unlock or written by the page.
    std::function<void(const std::vector<engine::Notice>&)> onNotices;
    std::function<void(bool on)> onNotifySwitch;
  };

  Session();
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  storage::Store& store() { return store_; }
  storage::Lock& lock() { return lock_; }
  // The engine runner while unlocked (loading or running), else null.
  EngineRunner* runner() { return runner_.get(); }
  // The engine while one runs, else null.
  engine::Engine* engine();

  // Builds the engine runner unless one exists; it waits for the store's key.
  void startEngine();
  // Tears the runner down; its notices not yet acknowledged go with it.
  void stopEngine();
  // Tears down and locks the store (a pending state is written first).
  void lockNow();

  // The version of the view; it grows with every change.
  std::uint64_t version() const { return version_; }
  // {version, view}; view is null while no engine runs. Notes what the view
  // shows of the relays and notices, for the next clock step.
  Json answer();
  // The view of the running engine, or null.
  Json view() const;
  // Answers when the version is above `after`; a call still held is answered
  // at once, so that at most one is held.
  static async::Task<Json> viewWait(std::shared_ptr<Session> session, double after);
  // Drops the notices the page has taken in: every one whose seq is at most
  // `seen` (the page tells it on its next view_wait).
  void acknowledgeNotices(double seen);

  // The window's visibility as the page reports it.
  void setVisible(bool visible);

  // The notification switch as the page writes it.
  void switchNotifications(bool on);

  // The way connections go as last read from or written to the sealed store
  // in this run; nothing before the first unlock. Update requests follow it.
  std::optional<transport::Route> knownRoute() const { return knownRoute_; }
  // The relays "Use the default relays" puts back: those of a fresh state.
  const std::optional<std::vector<std::string>>& freshRelays() const {
    return options_.freshRelays;
  }
  void rememberRoute(const transport::Route& route) { knownRoute_ = route; }

  // The JPEG bytes for a path "/media/<owner>/<message>" while an engine
  // runs; nullopt otherwise.
  std::optional<std::string> photo(std::string_view path) const;

  // For a clean exit: tears down and writes whatever is pending.
  async::Task<void> shutdown();

 private:
  void bump();
  void addNotices(std::vector<engine::Notice> notices);
  async::Task<void> readNotifySwitch();
  // Whether a clock step changed what the page was last sent: new notices or
  // another relay count or relay state. Changes of the state come as engine changes, and
  // the page moves its countdowns on by itself, so a step that changes
  // nothing else sends nothing.
  bool stepChangedView() const;

  Options options_;
  storage::Store store_;
  storage::Lock lock_;
  std::unique_ptr<EngineRunner> runner_;
  std::vector<NumberedNotice> notices_;
  std::int64_t noticeSeq_ = 0;
  std::uint64_t version_ = 1;
  std::optional<async::Deferred<bool>> held_;
  bool visible_ = true;
  async::Lifetime alive_;
  std::optional<transport::Route> knownRoute_;
  // What the last answer showed of the notices and relays.
  struct Shown {
    std::int64_t noticeSeq = -1;
    int connected = -1, total = -1;
    std::vector<transport::RelayState> relays;
    bool operator==(const Shown&) const = default;
  };
  Shown shown_;
  Shown nowShown() const;
};

}  // namespace orvanel::app
