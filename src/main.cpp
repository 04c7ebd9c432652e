#include "core/Logger.h"

int main() {
    Logger::init("VOZARUVAroduzez");
    LOG_INFO("프로그램 시작");
    Logger::shutdown();
    return 0;
}
