#include "view/reverse_proxy.hpp"
