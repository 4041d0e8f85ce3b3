// The rows of the news tasks' windows.
#pragma once

// Import: the server and the area above the first separator, the article's From and Subject below.
enum : int {
    NEWS_ROW_SERVER = 2,
    NEWS_ROW_AREA = 3,
    NEWS_ROW_FROM = 5,
    NEWS_ROW_SUBJECT = 6,
    NEWS_VALUE_COLUMN = 12,
    NEWS_VALUE_WIDTH = 66,
};
// Export: the file progress between the separators of rows 4 and 8.
enum : int { NEWS_EXPORT_PROGRESS_ROW = 5 };
