#include "p2p/StreamQueue.h"

StreamQueue::StreamQueue(int32_t broadNo, uint32_t quality) : broadNo_(broadNo), quality_(quality) {}

int64_t StreamQueue::getLastIFrameNo() const { return 0; }
