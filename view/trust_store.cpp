#include "view/trust_store.hpp"
