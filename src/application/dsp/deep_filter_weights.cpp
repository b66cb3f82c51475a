/*
 * Hands out the six network files linked into the program as byte spans, or nullopt when
 * TSN_DEEPFILTER_EMBEDDED is off.
 */
#include "application/dsp/deep_filter_net.hpp"

#if TSN_DEEPFILTER_EMBEDDED
extern "C" {
// Declares a start and an end symbol per file, so that TSN_DFN3_SPAN can form a span from the two
// addresses without copying.
#define TSN_DFN3_FILE(name) extern const std::uint8_t tsn_dfn3_##name[], tsn_dfn3_##name##_end[];
TSN_DFN3_FILE(enc_xml)
TSN_DFN3_FILE(enc_bin)
TSN_DFN3_FILE(erb_dec_xml)
TSN_DFN3_FILE(erb_dec_bin)
TSN_DFN3_FILE(df_dec_xml)
TSN_DFN3_FILE(df_dec_bin)
#undef TSN_DFN3_FILE
}
#endif

namespace tsn::dsp {

std::optional<DeepFilterFiles> built_in_deep_filter_files() {
#if TSN_DEEPFILTER_EMBEDDED
#define TSN_DFN3_SPAN(name) std::span<const std::uint8_t>(tsn_dfn3_##name, tsn_dfn3_##name##_end)
    return DeepFilterFiles{TSN_DFN3_SPAN(enc_xml),     TSN_DFN3_SPAN(enc_bin),    TSN_DFN3_SPAN(erb_dec_xml),
                           TSN_DFN3_SPAN(erb_dec_bin), TSN_DFN3_SPAN(df_dec_xml), TSN_DFN3_SPAN(df_dec_bin)};
#undef TSN_DFN3_SPAN
#else
    return std::nullopt;
#endif
}

}  // namespace tsn::dsp
