-- wrk script for registrations: POST /peer/init/ with each peer's API key in
-- turn, so every request registers a different peer than the one before.
--   wrk ... -s bench/register.lua URL -- AUTH_FILE BODY
-- AUTH_FILE holds one Authorization header value a line; BODY is the JSON
-- registration body. Each wrk thread starts at a different peer.

local auths = {}
local body = ""
local i = 0
local threads = 0

function setup(thread)
  thread:set("thread_index", threads)
  threads = threads + 1
end

function init(args)
  for line in io.lines(args[1]) do
    auths[#auths + 1] = line
  end
  body = args[2]
  i = ((thread_index or 0) * 17) % #auths
end

function request()
  i = i % #auths + 1
  return wrk.format("POST", "/peer/init/",
    { ["Authorization"] = auths[i], ["Content-Type"] = "application/json" }, body)
end
