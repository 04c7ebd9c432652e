// Channel information sent by the center (SETCHINFO_EX).
#include "server/CenterSocketHandler.h"

void CenterSocketHandler::handleSetChInfoEx(const uint8_t*, size_t) {}
