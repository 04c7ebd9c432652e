#include "session/P2PInfo.h"
