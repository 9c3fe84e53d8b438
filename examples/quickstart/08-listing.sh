# The hosted estates, as the dashboard shows them (GET routes need no token).
curl -sS "http://127.0.0.1:$port/api/estates"
echo
