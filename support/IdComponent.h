#pragma once
// Base of every protocol component: status events and nested work spans with progress events.
// The socket layer below the components is started once by the program (TIdStack).
#include <cstdint>
#include <functional>
#include <string>

#include "support/IdBaseComponent.h"

enum class TWorkMode { wmRead, wmWrite };
using enum TWorkMode;

enum class TIdStatus {
  stResolving,
  stConnecting,
  stConnected,
  stDisconnecting,
  stNotConnected,
  stText
};
using enum TIdStatus;

// Events are unset when empty; every raise checks. Counts are 64-bit so that transfers past 2 GiB
// keep counting.
using TIdStatusEvent =
    std::function<void(TComponent* axSender, TIdStatus axStatus, const std::string& asStatusText)>;
using TWorkBeginEvent =
    std::function<void(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCountMax)>;
using TWorkEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode, int64_t AWorkCount)>;
using TWorkEndEvent = std::function<void(TComponent* Sender, TWorkMode AWorkMode)>;
using TNotifyEvent = std::function<void(TComponent* Sender)>;

struct TIdWorkRecord {
  int64_t Count = 0;
  int64_t CountMax = 0;
  int32_t Level = 0;
};

class TIdComponent : public TIdBaseComponent {
 public:
  explicit TIdComponent(TComponent* owner = nullptr);
  ~TIdComponent() override;

  TIdStatusEvent OnStatus;
  TWorkEvent OnWork;
  TWorkBeginEvent OnWorkBegin;
  TWorkEndEvent OnWorkEnd;

  virtual void OpenWorkSpan(TWorkMode mode, int64_t count_max);
  virtual void ReportWork(TWorkMode mode, int64_t count);
  virtual void CloseWorkSpan(TWorkMode mode);
  // Formats the status text with the argument and calls OnStatus; nothing at all when unset.
  void ReportStatus(TIdStatus status, const std::string& argument = std::string());

  const TIdWorkRecord& WorkRecord(TWorkMode mode) const { return work_[static_cast<int>(mode)]; }

  // Live components in the process.
  static int LiveCount();

 private:
  TIdWorkRecord work_[2];
};

// The status text format of a status value.
const char* StatusText(TIdStatus status);
