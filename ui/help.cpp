#include "ui/help.h"

TfmHelp* fmHelp = nullptr;
