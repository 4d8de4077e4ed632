/*
 * Joins fixed English text with two inserted parts, the sentence about the plan file and the name
 * of the question tool, into one reminder string. Nothing here looks at the disk: the caller's
 * flag decides which file sentence is used, and the path goes in exactly as given.
 */
#include "constants/plan_mode_instructions.h"

namespace tl {

QString buildPlanModeSubAgentInstructions(bool planExists, const QString &planFilePath) {
    const QString ask = QStringLiteral("AskUserQuestion");
    // With the path /p/plan.md, true gives "A plan file already exists at /p/plan.md" and points
    // to the Edit tool; false points to the Write tool.
    const QString fileSentence =
        planExists ? QStringLiteral("A plan file already exists at ") + planFilePath +
                         QStringLiteral(". You can read it and make incremental edits using the Edit tool if you need to.")
                   : QStringLiteral("No plan file exists yet. You should create your plan at ") + planFilePath +
                         QStringLiteral(" using the Write tool if you need to.");
    // The file sentence has to stay directly under its heading, since "this file" in the text
    // after it refers back to that path.
    return QStringLiteral(
               "Plan mode is active. The user indicated that they do not want you to execute yet -- you MUST NOT make "
               "any edits, run any non-readonly tools (including changing configs or making commits), or otherwise "
               "make any changes to the system. This supersedes any other instructions you have received (for "
               "example, to make edits). Instead, you should:\n\n## Plan File Info:\n") +
           fileSentence +
           QStringLiteral("\nYou should build your plan incrementally by writing to or editing this file. NOTE that this "
                          "is the only file you are allowed to edit - other than this you are only allowed to take "
                          "READ-ONLY actions.\n") +
           QStringLiteral("Answer the user's query comprehensively, using the ") + ask +
           QStringLiteral(" tool if you need to ask the user clarifying questions. If you do use the ") + ask +
           QStringLiteral(", make sure to ask all clarifying questions you need to fully understand the user's intent "
                          "before proceeding.");
}

}  // namespace tl
