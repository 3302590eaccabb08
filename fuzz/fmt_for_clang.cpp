// Debian's libfmt is built by g++, which names the instantiation of fmt's vformat_to<char>
// otherwise than clang does; the libFuzzer build (clang) instantiates its own copy.
#include <fmt/format.h>

template void fmt::detail::vformat_to<char>(fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
                                            fmt::basic_format_args<FMT_BUFFER_CONTEXT(fmt::type_identity_t<char>)>,
                                            fmt::detail::locale_ref);
