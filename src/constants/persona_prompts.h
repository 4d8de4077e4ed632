#pragma once
// The fixed English texts of the system prompt: the persona texts and the constant sections.
#include <QString>

namespace tl::persona_prompts {

// Opening paragraphs.
QString openingGeneral();
QString openingCooking();
QString openingPomology();
QString openingDev();
QString openingOffice();

// Shared by every persona.
QString system();
QString executingActionsWithCare();
QString usingYourTools();
QString toneAndStyle();
QString communicatingWithTheUser();
QString stateStaleness();

// "# Doing tasks" of each persona.
QString doingTasksGeneral();
QString doingTasksCooking();
QString doingTasksPomology();
QString doingTasksDev();
QString doingTasksOffice();

// Pomology only.
QString memoryExclusionsOrchard();
QString skillsPomology();

// Constant computed sections.
QString summarizeToolResults();
QString contextPruning();
QString tokenBudget();
QString scratchpad();

// Items of the session guidance.
QString guidancePlanMode();
QString guidanceAskUser();
QString guidanceFork();
QString guidanceSubAgents();
QString guidanceDirectedSearch();
QString guidanceExplore();
QString guidanceVerification();
QString guidanceSkills();
QString guidanceSkillShorthand();

// Sub-agent notes appended before the environment block.
QString subagentNotes();

}  // namespace tl::persona_prompts
