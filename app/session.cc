/*
 * Owns the store, the lock and, from unlock to lock, one engine runner, and turns the runner's
 * events into a growing version that long-polling callers wait on. Engine changes, stops and locks
 * call bump, which raises version_ and wakes the one held viewWait. answer then builds the view
 * and records in shown_ what it showed of relays and notices, so a later clock step wakes the page
 * only when that part differs; new notices reach the page through that comparison. Notices stay
 * queued, numbered from noticeSeq_, until the page acknowledges their seq.
 */
#include "app/session.h"

#include <utility>

#include "app/photos.h"

namespace orvanel::app {

Session::Session() : Session(Options{}) {}

Session::Session(Options options)
    : options_(std::move(options)),
      lock_(store_, options_.now ? options_.now : storage::Lock::Clock(storage::Lock::systemNow)) {}

Session::~Session() {
  runner_.reset();
  held_.reset();
}

engine::Engine* Session::engine() { return runner_ ? runner_->engine() : nullptr; }

void Session::startEngine() {
  if (runner_) return;
  EngineRunner::Options o(store_);
  o.now = options_.now;
  o.stepMs = options_.stepMs;
  if (options_.relays) o.relays = options_.relays;
  o.freshRelays = options_.freshRelays;
  o.onChange = [this](EngineRunner::Change change) {
    if (change == EngineRunner::Change::Started && runner_) knownRoute_ = runner_->route();
    // Example: a step that moves connected from 2 to 3 bumps; one where the counts, relay states
    // and notice seq equal the last answer's does not.
    if (change == EngineRunner::Change::Clock && !stepChangedView()) return;
    bump();
  };
  o.onNotices = [this](std::vector<engine::Notice> notices) { addNotices(std::move(notices)); };
  // The switch is read before the state, so it is known before the first notice.
  if (options_.onNotifySwitch) async::detach(readNotifySwitch());
  runner_ = std::make_unique<EngineRunner>(std::move(o));
  runner_->setVisible(visible_);
  runner_->start();
}

async::Task<void> Session::readNotifySwitch() {
  auto alive = alive_.token();
  std::optional<std::string> value;
  try {
    value = co_await store_.loadSetting("notify");
  } catch (const std::exception&) {
    co_return;  // the state does not open: the engine will not run either
  }
  if (alive) switchNotifications(value && *value == "1");
}

void Session::switchNotifications(bool on) {
  if (options_.onNotifySwitch) options_.onNotifySwitch(on);
}

void Session::stopEngine() {
  if (!runner_) return;
  runner_->tearDown();
  runner_.reset();
  notices_.clear();
  bump();
}

void Session::lockNow() {
  stopEngine();
  store_.lockDatabase();
  bump();
}

void Session::bump() {
  ++version_;
  if (held_) {
    // held_ is emptied before resolving, so the next viewWait holds itself anew; the waiter itself
    // resumes later from the main loop.
    auto waiter = std::move(*held_);
    held_.reset();
    waiter.resolve(true);
  }
}

void Session::addNotices(std::vector<engine::Notice> notices) {
  if (options_.onNotices) options_.onNotices(notices);
  // Seqs continue from the last one: after seq 5 a batch of three gets 6, 7 and 8.
  for (auto& n : notices) notices_.push_back({++noticeSeq_, std::move(n)});
}

void Session::acknowledgeNotices(double seen) {
  // With seen 7, notices 6 and 7 go and 8 stays.
  std::erase_if(notices_, [seen](const NumberedNotice& n) { return n.seq <= seen; });
}

Json Session::view() const {
  const engine::Engine* e = runner_ ? runner_->engine() : nullptr;
  if (!e) return nullptr;
  ViewClock clock{runner_->now(), runner_->connected(), runner_->total(), runner_->relayStates()};
  return buildView(e->state, clock, notices_, noticeSeq_);
}

Session::Shown Session::nowShown() const {
  if (!runner_ || !runner_->engine()) return Shown{};
  return Shown{noticeSeq_, runner_->connected(), runner_->total(), runner_->relayStates()};
}

bool Session::stepChangedView() const { return nowShown() != shown_; }

Json Session::answer() {
  Json o = Json::object();
  o["version"] = version_;
  o["view"] = view();
  shown_ = nowShown();
  return o;
}

// The session is held by shared_ptr in the coroutine frame, so it outlives the suspension.
async::Task<Json> Session::viewWait(std::shared_ptr<Session> session, double after) {
  if (static_cast<double>(session->version_) > after) co_return session->answer();
  // A call still held (the page was reloaded) is answered now with the
  // current view; this one is held in its place.
  if (session->held_) {
    auto old = std::move(*session->held_);
    session->held_.reset();
    old.resolve(true);
  }
  async::Deferred<bool> wake;
  session->held_ = wake;
  co_await wake.wait();
  co_return session->answer();
}

void Session::setVisible(bool visible) {
  visible_ = visible;
  if (runner_) runner_->setVisible(visible);
}

std::optional<std::string> Session::photo(std::string_view path) const {
  const engine::Engine* e = runner_ ? runner_->engine() : nullptr;
  if (!e || !store_.databaseKey()) return std::nullopt;
  auto ref = parseMediaPath(path);
  if (!ref) return std::nullopt;
  return photoBytes(e->state, *ref);
}

async::Task<void> Session::shutdown() {
  stopEngine();
  co_await store_.flush();
}

}  // namespace orvanel::app
