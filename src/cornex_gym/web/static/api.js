// The server's JSON API. A refusal rejects with the server's message.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export async function call(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["content-type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try {
    data = await response.json();
  } catch (error) {
    throw new ApiError(response.status, `the server answered ${response.status} without JSON`);
  }
  if (!response.ok) throw new ApiError(response.status, data && data.error ? data.error : `error ${response.status}`);
  return data;
}

export const get = (path) => call("GET", path);
export const post = (path, body = {}) => call("POST", path, body);

const layouts = new Map();

// The standard pieces' layout for a board size, fetched once per size.
export function piecesFor(boardSize) {
  if (!layouts.has(boardSize)) {
    const request = get(`/api/pieces?board_size=${boardSize}`);
    request.catch(() => layouts.delete(boardSize));
    layouts.set(boardSize, request);
  }
  return layouts.get(boardSize);
}
