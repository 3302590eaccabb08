#include "view/identity.hpp"
