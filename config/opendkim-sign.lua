-- OpenDKIM's setup script (SetupPolicyScript, set by boxwarden-setup): mail
-- that this host's own clients or authenticated users send is signed with
-- the DomainKeys key boxwarden installed for the From domain
-- (/etc/domainkeys/DOMAIN/default, selector "default", through the key
-- "boxwarden" of the KeyTable). A domain without a key sends unsigned.
if odkim.internal_ip(ctx) ~= 1 and odkim.get_mtasymbol(ctx, "{auth_authen}") == nil then
  return nil
end
local domain = odkim.get_fromdomain(ctx)
if domain == nil then
  return nil
end
domain = string.lower(domain)
-- The name becomes a path: only a host name may reach it.
if not string.match(domain, "^[a-z0-9][a-z0-9.-]*$") or string.find(domain, "..", 1, true) then
  return nil
end
local key = io.open("/etc/domainkeys/" .. domain .. "/default", "r")
if key == nil then
  return nil
end
key:close()
odkim.sign(ctx, "boxwarden")
return nil
