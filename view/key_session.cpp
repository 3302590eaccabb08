#include "view/key_session.hpp"
