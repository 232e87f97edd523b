// Saves a changing state through the sealed store without pause, until it is
// killed. Every state is self-checking: each item carries the state's number,
// so a mixture of two states or a cut one is recognised. Started by the crash
// test with the database key as its only argument and XDG_DATA_HOME set.
#include <cstdio>
#include <string>

#include "async/task.h"
#include "storage/store.h"

namespace {

using orvanel::storage::Json;

Json stateNumber(long n) {
  Json items = Json::array();
  for (int i = 0; i < 1000; ++i) {
    items.push_back(std::to_string(n) + ":" + std::to_string(i) + ":" + std::string(64, 'x'));
  }
  return Json{{"n", n}, {"items", std::move(items)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE_KEY\n", argv[0]);
    return 2;
  }
  namespace async = orvanel::async;
  // A short save delay keeps a write in flight almost all the time.
  orvanel::storage::Store store([](unsigned) { return async::sleep(5); });
  store.setDatabaseKey(argv[1]);
  auto saved = async::blockOn(store.loadState());
  long n = saved ? (*saved)["n"].get<long>() : 0;
  for (;;) {
    store.saveState(stateNumber(++n));
    async::blockOn(async::sleep(3));
  }
}
