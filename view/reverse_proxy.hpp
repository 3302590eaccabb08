#pragma once
// The view's wrapper around the local proxy.

namespace quillmore::view {}
