/** The version shown in About. */
export const APP_VERSION = "6.0.3";
