#pragma once
// The program's own set-up rejections speak the operator's language: they name
// experiment-file keys ("PROFILES PER BLOCK=64"), never the record's internal fields. The
// fixed texts of codes 0..10 are exempt: they are kept word for word.

#include <gtest/gtest.h>

#include <string>

#include "processing/ZelToolsExcep.h"

inline void ExpectOperatorWords(const ZelToolsExcep& e) {
    if (e.Code() != ZELERR_SETUP_REJECTED) return;
    for (const char* internal : {"m_n", "m_f", "m_p", "m_b", "Dyn_", "MyExpParam", "MyGPParam",
                                 "MyGRCParam", "MySysParam", "FixPP"}) {
        EXPECT_EQ(e.m_sMessage.find(internal), std::string::npos)
            << "names the internal field " << internal << ": " << e.m_sMessage;
    }
}
