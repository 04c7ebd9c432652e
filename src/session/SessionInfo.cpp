#include "session/SessionInfo.h"
