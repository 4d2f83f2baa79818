#pragma once
// What the digital receiver needs of the experiment before its board is programmed: the
// checks its set-up and the dry run share, each giving its reason in the operator's words
// (the experiment-file keys and values) and touching no device.

#include <cstdint>
#include <string>

struct _ExpParam;

// The enabled receiver inputs (CHANNEL(n)) are inputs 1..9, each once, and as many as
// NUMBER OF CHANNELS. Otherwise false with the reason, naming the keys and values.
bool ReceiverInputsFitChannels(const _ExpParam& e, std::string* why);

// The acquired profiles are profiles per block x coherent integrations and a multiple of
// the pulses per group, and their groups (headerWords header samples each, then the data
// samples) lie inside one transfer of xferLen samples while their data fill no more than
// the raw block of rawBlockLen samples. Otherwise false with the reason.
bool ReceiverGroupsFitTransfer(const _ExpParam& e, uint32_t xferLen, uint32_t rawBlockLen,
                               uint32_t headerWords, std::string* why);

// How long a start waits for the board's first transfer before it counts as refused: a
// second plus three transfer times (one transfer being the acquired profiles at the
// experiment's IPP).
uint32_t ReceiverStartTimeoutMs(const _ExpParam& e);
