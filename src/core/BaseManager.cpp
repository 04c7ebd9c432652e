/*
 * Defines the manager destructor out of line, with the default behaviour.
 */
#include "core/BaseManager.h"

BaseManager::~BaseManager() = default;
