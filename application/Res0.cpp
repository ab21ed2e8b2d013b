// Res0.cpp - placeholder until the application lands.
#include "control_module.h"
