/*
 * Answers quality checks with one atomic load of the session's flags, so callers on different
 * strands need no lock.
 */
#include "session/BroadInfo.h"

#include "core/Logger.h"

bool BroadInfo::checkQualityEnable(int quality) const {
    switch (quality) {
        case 1:
        case 10: return activeHd.load();
        case 2: return activeOri.load();
        case 3: return activeNormal.load();
        case 4: return activeLow.load();
        case 11: return active8000K.load();
        default:
            LOG_ERROR("잘못된 화질 번호 : {}", quality);
            // An unknown number counts as enabled: 5 logs an error and returns true.
            return true;
    }
}
