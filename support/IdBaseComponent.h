#pragma once
// Common root of the protocol components, the connection intercepts and the anti-freeze component.
#include "rtl/Component.h"

class TIdBaseComponent : public TComponent {
 public:
  using TComponent::TComponent;
};
