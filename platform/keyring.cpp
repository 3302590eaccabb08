#include "platform/keyring.hpp"
