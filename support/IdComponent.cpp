/*
 * Tracks progress in two independent spans, one for reading and one for writing, and passes it to
 * whatever event handlers are set. A span must be opened before work is reported and closed once
 * per opening; nested openings share the outermost span's totals.
 */
#include "support/IdComponent.h"

#include "rtl/SysUtils.h"
#include "support/IdResourceStrings.h"

namespace {
int live_components = 0;
}  // namespace

const char* StatusText(TIdStatus status) {
  using namespace IdResourceStrings;
  switch (status) {
    case stResolving:
      return RSStatusResolving.data();
    case stConnecting:
      return RSStatusConnecting.data();
    case stConnected:
      return RSStatusConnected.data();
    case stDisconnecting:
      return RSStatusDisconnecting.data();
    case stNotConnected:
      return RSStatusDisconnected.data();
    case stText:
      return RSStatusText.data();
  }
  // Reached only by a value outside the enumeration, since the switch returns for every
  // enumerator.
  return "";
}

TIdComponent::TIdComponent(TComponent* owner) : TIdBaseComponent(owner) {
  ++live_components;
}

TIdComponent::~TIdComponent() {
  --live_components;
}

int TIdComponent::LiveCount() {
  return live_components;
}

void TIdComponent::OpenWorkSpan(TWorkMode mode, int64_t count_max) {
  TIdWorkRecord& w = work_[static_cast<int>(mode)];
  // Opening twice and closing twice raises one begin and one end event; the inner count_max is
  // ignored.
  if (++w.Level == 1) {
    w.CountMax = count_max;
    w.Count = 0;
    if (OnWorkBegin) OnWorkBegin(this, mode, count_max);
  }
}

void TIdComponent::ReportWork(TWorkMode mode, int64_t count) {
  TIdWorkRecord& w = work_[static_cast<int>(mode)];
  // Work reported outside a span is dropped. Inside one, handlers get the running total: reports
  // of 100 and 50 arrive as 100 and 150.
  if (w.Level <= 0) return;
  w.Count += count;
  if (OnWork) OnWork(this, mode, w.Count);
}

void TIdComponent::CloseWorkSpan(TWorkMode mode) {
  TIdWorkRecord& w = work_[static_cast<int>(mode)];
  // The end event comes while the span still counts as open.
  if (w.Level == 1 && OnWorkEnd) OnWorkEnd(this, mode);
  --w.Level;
}

void TIdComponent::ReportStatus(TIdStatus status, const std::string& argument) {
  if (!OnStatus) return;
  OnStatus(this, status, Format(StatusText(status), argument));
}
