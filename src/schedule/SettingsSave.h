#pragma once

#include "state/AppContext.h"

namespace mirevo {

// The save button: "Ativar backup" and the time field to dravo.ini, the alert flag to every
// company row and to dravo.ini, then the history reload. Each value is written at once; an
// error ends the save there and what was written stays written.
void SalvarConfiguracoes(AppContext& ctx);

}  // namespace mirevo
