// The application's own commands on the bridge: the PIN lock, the sealed and
// device settings, the engine operations, the long-polled view and the notice
// queue. The App object owns the one sealed store, the PIN lock and, while
// unlocked, the engine binding. The database key goes from the lock to the
// store inside this process and is never part of an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "engine/binding.h"
#include "host/dispatcher.h"
#include "host/view.h"
#include "storage/lock.h"
#include "storage/store.h"
#include "transport/route.h"

namespace orvanel::host {

class App {
 public:
  struct Options {
    // Wall clock in ms for the engine, the view and the lock's waits.
    std::function<std::int64_t()> now;
    unsigned stepMs = 500;
    // The relay side of each binding; default: NostrTransport.
    engine::RelaySideFactory relays;
    // Relays of a fresh state; default: ORVANEL_RELAYS or the default relays.
    std::optional<std::vector<std::string>> freshRelays;
    // For the desktop's notifications: every batch of notices the engine
    // raises, and the sealed setting "notify" ("1": on, anything else or
    // nothing: off) each time it is read at unlock or written by the page.
    std::function<void(const std::vector<engine::Notice>&)> onNotices;
    std::function<void(bool on)> onNotifySwitch;
  };

  App();
  explicit App(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  storage::Store& store() { return store_; }
  storage::Lock& lock() { return lock_; }
  // The binding while unlocked (loading or running), else null.
  engine::Binding* binding() { return binding_.get(); }
  // The engine while one runs, else null.
  engine::Engine* engine();

  // Builds the binding unless one exists; it waits for the store's key.
  void startBinding();
  // Tears the binding down; its notices not yet cleared go with it.
  void stopBinding();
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
  static async::Task<Json> viewWait(std::shared_ptr<App> app, double after);
  void clearNotices(double upTo);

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
  std::unique_ptr<engine::Binding> binding_;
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

// Adds the lock, settings, engine, view and notice commands (docs/bridge.md).
void registerAppCommands(Dispatcher& dispatcher, std::shared_ptr<App> app);

}  // namespace orvanel::host
