#include "view/flex.hpp"
