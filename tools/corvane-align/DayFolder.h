#pragma once

#include "Report.h"
#include "TakePlan.h"

namespace crv::align
{

/** The plan of a --day run: every take under the folder (a poly file, or the mono files of one
    take: one iXML FAMILY_UID, else one base name with the recorders' _1, _2... endings), each
    track but the primary's and the kept ones aligned to the take's primary track, outputs under
    --out in the day's folders. With --timecode a take without the primary track is another
    recorder's: each of its files goes with the take it overlaps most. An output that exists is
    done before and kept. With --shard, only that part of the takes. Throws InputError for what
    stops the whole day (no takes, files of one take that disagree, a time reference missing). */
TakePlan planDay (const Options& options);

/** The report of a --day run: the settings and the day, a row per track with its place in the
    whole day's list, and the skipped takes. */
juce::String dayReportJson (const Options& options, const TakePlan& plan, const std::vector<TargetOutcome>& outcomes);

/** Joins the shards' reports of one day into the report of the whole day. Throws InputError for
    reports that are not of one day and one setting, or a shard missing or given twice. */
juce::String mergeDayReports (const std::vector<juce::File>& reports);

} // namespace crv::align
