"""Kinds of registered texts (the "type" of "record_text") and of call
profile entries (the "type" of a profile entry)."""

# Kinds of registered texts (the "type" of "record_text").
TEXT_METHOD = 1
TEXT_SQL = 2
TEXT_EVENT_DETAIL_MSG = 3
TEXT_SERVICE = 4
TEXT_TXCALL = 5
TEXT_BROWSER_INFO = 6
TEXT_THREAD_NAME = 7
TEXT_THREAD_STACK = 8
TEXT_USER_ID = 9
TEXT_DBC = 10
TEXT_STACK_TRACE = 11

# Kinds of profile entries (the "type" of a profile entry).
DATA_ERROR = 1
DATA_METHOD = 16
DATA_TX_CALL = 32
DATA_SQL_EXEC = 48
DATA_SQL_FETCH = 64
DATA_MESSAGE = 80
DATA_DB_MESSAGE = 96
DATA_FILE = 128
DATA_SOCKET = 144
PROFILE_KINDS = (
    DATA_ERROR,
    DATA_METHOD,
    DATA_TX_CALL,
    DATA_SQL_EXEC,
    DATA_SQL_FETCH,
    DATA_MESSAGE,
    DATA_DB_MESSAGE,
    DATA_FILE,
    DATA_SOCKET,
)

