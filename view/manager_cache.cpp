#include "view/manager_cache.hpp"
