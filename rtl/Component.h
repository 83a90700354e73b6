#pragma once
// Component base: an owner that releases what it owns, a name, a state, and notification of
// components that asked to hear when another one is released.
#include <string>
#include <vector>

enum TComponentStateFlag : unsigned { csLoading = 1, csDestroying = 2 };
enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_[index]; }

  // Ask to be told (through Notification) when `other` is released, and take that back.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

  std::string Name;
  unsigned ComponentState = 0;

 protected:
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;     // owned
  std::vector<TComponent*> free_notifies_;  // told when this one goes
};
