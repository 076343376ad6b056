(function(){var K=__KEYS__;var cfg=JSON.parse(__SPEC__);var t0=Date.now();
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
function one(root,f){var el=root.querySelector(f[K.ExtractField.selector]);if(!el)return null;if(f[K.ExtractField.attr])return el.getAttribute(f[K.ExtractField.attr]);return txt(el);}
function row(root){var o={};cfg.fields.forEach(function(f){o[f[K.ExtractField.name]]=one(root,f);});return o;}
if(!cfg.container)return {rows:row(document)};
var els=document.querySelectorAll(cfg.container);var max=Math.min(els.length,cfg.limit||__ROWS__);var rows=[];
for(var i=0;i<max;i++){if(Date.now()-t0>__BUDGET__)break;rows.push(row(els[i]));}
return {rows:rows,total:els.length};})()
