#include "rtl/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records its own release (before its owned components go) and every release it was told about
// into a shared log.
class Probe : public TComponent {
 public:
  Probe(TComponent* owner, std::string name, std::vector<std::string>& log)
      : TComponent(owner), log_(log) {
    Name = std::move(name);
  }
  ~Probe() override { log_.push_back("free " + Name); }

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == TOperation::opRemove) {
      // The released one is already marked as being destroyed.
      const bool destroying = (component->ComponentState & csDestroying) != 0;
      log_.push_back(Name + " told " + component->Name + (destroying ? " destroying" : ""));
    }
  }

 private:
  std::vector<std::string>& log_;
};

TEST(ComponentTest, OwnerReleasesWhatItOwns) {
  std::vector<std::string> log;
  auto* owner = new Probe(nullptr, "owner", log);
  auto* a = new Probe(owner, "a", log);
  new Probe(owner, "b", log);
  auto* c = new Probe(a, "c", log);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(c->Owner(), a);
  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"free owner", "free b", "free a", "free c"}));
}

TEST(ComponentTest, ReleasingAnOwnedComponentTakesItOutOfItsOwner) {
  std::vector<std::string> log;
  auto* owner = new Probe(nullptr, "owner", log);
  auto* a = new Probe(owner, "a", log);
  new Probe(owner, "b", log);
  delete a;
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0)->Name, "b");
  delete owner;  // must not release a again
  EXPECT_EQ(log, (std::vector<std::string>{"free a", "free owner", "free b"}));
}

TEST(ComponentTest, FreeNotificationTellsTheWatcherOnce) {
  std::vector<std::string> log;
  auto* watcher = new Probe(nullptr, "watcher", log);
  auto* watched = new Probe(nullptr, "watched", log);
  watcher->FreeNotification(watched);
  watcher->FreeNotification(watched);  // asking twice is one request
  delete watched;
  EXPECT_EQ(log, (std::vector<std::string>{"free watched", "watcher told watched destroying"}));
  delete watcher;
}

TEST(ComponentTest, NotificationGoesBothWaysAndCanBeWithdrawn) {
  std::vector<std::string> log;
  auto* watcher = new Probe(nullptr, "watcher", log);
  auto* watched = new Probe(nullptr, "watched", log);
  watcher->FreeNotification(watched);
  delete watcher;  // the link is mutual: the watched one hears of it and forgets the watcher
  delete watched;

  auto* second = new Probe(nullptr, "second", log);
  auto* target = new Probe(nullptr, "target", log);
  second->FreeNotification(target);
  second->RemoveFreeNotification(target);
  delete target;
  delete second;
  EXPECT_EQ(log, (std::vector<std::string>{"free watcher", "watched told watcher destroying",
                                           "free watched", "free target", "free second"}));
}

TEST(ComponentTest, OwnedComponentsAreToldWhenASiblingGoes) {
  std::vector<std::string> log;
  auto* owner = new Probe(nullptr, "owner", log);
  auto* a = new Probe(owner, "a", log);
  auto* b = new Probe(owner, "b", log);
  a->FreeNotification(b);
  delete owner;  // b goes first and tells a, which is still alive
  EXPECT_EQ(log,
            (std::vector<std::string>{"free owner", "free b", "a told b destroying", "free a"}));
}

}  // namespace
